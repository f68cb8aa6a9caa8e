#include "projects/project_names.hpp"

#include <cctype>

namespace vintrel {

bool is_valid_project_name(const json& name) {
  if (!name.is_string()) return false;
  const auto& s = name.get_ref<const std::string&>();
  if (s.empty() || s == "." || s == "..") return false;
  return s.find_first_of("/\\:") == std::string::npos;
}

bool is_windows_reserved_name(std::string_view name) {
  if (name.empty()) return false;
  // Characters no Windows file name holds (a control character would also
  // reach the server's console as an escape sequence).
  for (const char ch : name)
    if (static_cast<unsigned char>(ch) < 0x20 || std::string_view("<>:\"|?*\\").find(ch) != std::string_view::npos)
      return true;
  if (name.back() == '.' || name.back() == ' ') return name != "." && name != "..";
  // The device name is what stands before the first dot, trailing blanks
  // dropped ("nul .txt" is NUL too).
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" || upper == "CONOUT$")
    return true;
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    const std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;  // ¹ ² ³
  }
  return false;
}

}  // namespace vintrel
