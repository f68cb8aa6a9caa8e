# Writes a C++ source that holds files as byte strings, with a table from
# relative path to bytes (see src/settings/embedded_assets.hpp).
#
#   cmake -DOUTPUT=<file.cpp> -DROOTS=<dir>;<dir>... -DFILES=<file>... -P embed_assets.cmake
#
# Every file below the static/ and templates/ folders of each folder in ROOTS
# is taken (source maps, *.map, are left out), named by its path relative to
# that folder ("static/main.js" for ROOT/static/main.js); a ROOT that does not
# exist is passed over. FILES are taken by their file name. A name found twice
# keeps the first. The script runs at every build: it stops early when no
# file's name, size or time has changed, and rewrites the output only when its
# content changes.

cmake_minimum_required(VERSION 3.25)

set(names "")
set(sources "")
foreach(root IN LISTS ROOTS)
  if(NOT IS_DIRECTORY "${root}")
    continue()
  endif()
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${root}" "${root}/static/*" "${root}/templates/*")
  list(FILTER found EXCLUDE REGEX "\\.map$")
  list(SORT found)
  foreach(rel IN LISTS found)
    if(NOT rel IN_LIST names)
      list(APPEND names "${rel}")
      list(APPEND sources "${root}/${rel}")
    endif()
  endforeach()
endforeach()
foreach(f IN LISTS FILES)
  get_filename_component(rel "${f}" NAME)
  if(NOT rel IN_LIST names)
    list(APPEND names "${rel}")
    list(APPEND sources "${f}")
  endif()
endforeach()

set(manifest "")
foreach(rel IN ZIP_LISTS names sources)
  file(SIZE "${rel_1}" size)
  file(TIMESTAMP "${rel_1}" time "%s")
  string(APPEND manifest "${rel_0} ${size} ${time}\n")
endforeach()
if(EXISTS "${OUTPUT}" AND EXISTS "${OUTPUT}.manifest")
  file(READ "${OUTPUT}.manifest" old_manifest)
  if(old_manifest STREQUAL manifest)
    return()
  endif()
endif()

string(REPEAT "[0-9a-f]" 64 line_of_hex)
set(body "")
set(table "")
set(index 0)
foreach(rel IN ZIP_LISTS names sources)
  file(READ "${rel_1}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 32 bytes per line as "\xNN" escapes: string literals compile far faster
  # than brace lists of numbers.
  string(REGEX REPLACE "(${line_of_hex})" "\\1\"\n\"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(APPEND body "// ${rel_0}\nconstexpr char asset_${index}[] =\n\"${hex}\";\n")
  string(APPEND table "    {\"${rel_0}\", {asset_${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time from the page's assets; do not edit.
#include \"settings/embedded_assets.hpp\"

namespace vintrel {
namespace {
${body}
constexpr EmbeddedAsset assets[] = {
${table}    {{}, {}},
};
}  // namespace

std::span<const EmbeddedAsset> embedded_asset_table() { return {assets, std::size(assets) - 1}; }

}  // namespace vintrel
")
file(WRITE "${OUTPUT}.new" "${content}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
file(WRITE "${OUTPUT}.manifest" "${manifest}")
