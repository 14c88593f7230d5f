# SPDX-License-Identifier: GPL-3.0-or-later
# Writes a C++ source that holds every page file as a string, looked up by file name.
set(body "// Generated at build time from src/windows/pages/. Do not edit.\n#include \"windows/pages.h\"\n#include <map>\n#include <stdexcept>\n#include <string>\n\nnamespace wf::pages {\nnamespace {\nconst std::map<std::string, std::string>& table() {\n  static const std::map<std::string, std::string> t = {\n")
foreach(f ${FILES})
  get_filename_component(name ${f} NAME)
  file(READ ${f} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # Split the literal so no single line grows unbounded.
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n\"" escaped "${escaped}")
  string(APPEND body "      {\"${name}\", std::string(\"${escaped}\")},\n")
endforeach()
string(APPEND body "  };\n  return t;\n}\n}  // namespace\n\nconst std::string& get(const std::string& name) {\n  auto it = table().find(name);\n  if (it == table().end()) throw std::out_of_range(\"no embedded page file: \" + name);\n  return it->second;\n}\n}  // namespace wf::pages\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
