// Where Steam is on this computer: its folders (the usual one, the older
// ~/.steam link, Flatpak's), and every library they list, each once however
// many ways it is reached.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tamsell::games {

namespace fs = std::filesystem;

// The file system as the discovery sees it. Paths are "named" as the system
// and Steam's files name them (/home/u/..., /run/media/...); `real` turns a
// named path into the one to open, under `root` (a test's stand-in for "/").
struct Places {
  fs::path root = "/";
  fs::path home;        // named
  fs::path configHome;  // $XDG_CONFIG_HOME when set, named; else empty
  fs::path dataHome;    // $XDG_DATA_HOME when set, named; else empty

  fs::path real(const fs::path& named) const;
  // This computer: "/", $HOME and the XDG variables.
  static Places here();
};

// Flatpak Steam keeps its home (and so the native games' saves) here, inside the home folder.
inline constexpr const char* kFlatpakSteamHome = ".var/app/com.valvesoftware.Steam";

struct SteamRoot {
  fs::path dir;    // real
  fs::path named;
  bool flatpak = false;
};

// The Steam folders that exist, in the order ~/.local/share/Steam,
// ~/.steam/steam, Flatpak's; one that is the same folder as an earlier one
// (a symbolic link) is left out.
std::vector<SteamRoot> steamRoots(const Places& places);

struct SteamLibrary {
  fs::path dir;    // real
  fs::path named;  // as the library list names it, cleaned
  bool flatpak = false;  // found through Flatpak's Steam
  bool root = false;     // a Steam folder itself, not an added library
};

// Each Steam folder followed by the libraries its steamapps/libraryfolders.vdf
// lists, every folder once (compared as folders, not as text). A library path
// must be a whole, clean path; others, and unreadable lists, are passed over.
// Libraries that don't exist are kept (nothing is found in them).
std::vector<SteamLibrary> steamLibraryFolders(const Places& places);

// The Proton prefix's Windows user folder of a game in a library.
fs::path protonUserDir(const fs::path& library, int appID);

}  // namespace tamsell::games
