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

}  // namespace vintrel
