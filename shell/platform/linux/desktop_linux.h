// The application on a Linux desktop: a GtkApplication (one instance per
// data-folder kind), two WebKitGTK windows over the loopback bridge, an
// AppIndicator tray item with its menu, libnotify notifications, GTK dialogs
// and the folder chooser, the system's dark mode from the desktop portal and
// waking from sleep from logind. The only files that include GTK or WebKit.
#pragma once

#include <string>

namespace tamsell::shell {

class App;
class Bridge;

namespace linuxdesk {

// Whether this process can show windows (a display, and not told to run headless).
bool haveDisplay();

// What the windows' web engine reads from the environment; called while the
// process has a single thread.
void prepareWebEngine();

// When another copy with this instance ID is running, asks it to open its main
// window and returns true (this copy then exits); false otherwise.
bool handedOver(const std::string& instanceID);

// Runs the application until it quits; returns the process's exit status.
int runDesktop(App& app, Bridge& bridge, const std::string& instanceID);

}  // namespace linuxdesk
}  // namespace tamsell::shell
