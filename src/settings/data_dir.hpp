// Where the program keeps the user's data (app.config, config/, projects/).
#pragma once
#include <filesystem>
#include <map>
#include <string>

namespace vintrel {

// The base directory for a program whose executable lives in `exe_dir`.
//
// A program unpacked into a folder of its own keeps its data beside the
// executable. An installed one cannot: its executable sits in a shared `bin`
// folder (/usr/bin, /usr/local/bin, ~/.local/bin) or in a folder the user may
// not write. Then the data goes to the per-user data folder
// "$XDG_DATA_HOME/vintrel", by default "$HOME/.local/share/vintrel". When
// neither variable is set the executable's folder is kept.
//
// `env` holds XDG_DATA_HOME and HOME (absent or empty means unset).
std::filesystem::path choose_base_dir(const std::filesystem::path& exe_dir,
                                      const std::map<std::string, std::string>& env);

// The same for this process, with its own environment.
std::filesystem::path choose_base_dir(const std::filesystem::path& exe_dir);

// Takes an exclusive lock on the data folder `folder` for the rest of the
// process's life, so that no second program works in it. On Linux it is
// flock on the folder itself: there is no file whose removal would let a
// second program in. On Windows, which locks files only, it is LockFileEx on
// `lock_file` (made when missing), held open without delete sharing, so the
// file cannot be deleted while it is held. The lock ends with the process
// however it ends (kill -9 included) and is never handed to a child. Gives
// false when another process holds it; throws std::system_error when the
// folder or file cannot be opened.
bool lock_data_folder(const std::filesystem::path& folder, const std::filesystem::path& lock_file);

}  // namespace vintrel
