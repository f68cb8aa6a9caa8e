// The rules for the names of projects and of the files in them.
#pragma once
#include <stdexcept>
#include <string_view>

#include "base/vocabulary.hpp"
#include "files/containment.hpp"

namespace vintrel {

// The project-name rule: text, not empty, not "." or "..", without "/", "\\" or ":".
bool is_valid_project_name(const json& name);

// Whether Windows cannot hold a file or folder of this name (one component):
// the device names CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 (also with
// an extension, in any case, and with the superscript digits ¹²³), or a name
// that ends with a dot or a space, or one that holds a character Windows
// forbids in names (< > : \" | ? * \\ or a control character). Refused for new projects and for files a
// reply writes on every system, so that a project made on Linux opens on
// Windows; projects that already have such a name are still listed and can be
// deleted.
bool is_windows_reserved_name(std::string_view component);

}  // namespace vintrel
