// What the windows (and tamsellctl) may have Tamsell keep: one table, checked
// where each thing is stored, so no call can grow the configuration without
// bound. Lists that grow by use forget their oldest entries instead.
#pragma once

#include <cstddef>

namespace tamsell::engine::limits {

inline constexpr size_t kText = 16 << 10;     // bytes of any text a call carries (a post is 4,000 characters)
inline constexpr size_t kList = 256;          // entries of a list or map a call carries
inline constexpr size_t kName = 40;           // characters of your name, and of the name you post as
inline constexpr size_t kHintID = 64;         // bytes of a dismissed hint's ID
inline constexpr size_t kHints = 200;         // hints remembered as seen (the oldest are forgotten)
inline constexpr size_t kPath = 4096;         // bytes of a saves folder's path
inline constexpr size_t kLocalKey = 64;       // bytes of a group's own setting's name
inline constexpr size_t kLocalValue = 4096;   // bytes of its value, as JSON
inline constexpr size_t kLocalKeys = 32;      // own settings of one group
inline constexpr size_t kGroups = 50;         // groups on this computer

}  // namespace tamsell::engine::limits
