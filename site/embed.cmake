# Turns files into one C++ source holding their bytes, so templates, styles
# and the default rule set stay ordinary files in the tree.
#   cmake -DBASE=dir -DFILES="a.html;b.css" -DFUNCTION=name -DOUTPUT=out.cpp -P embed.cmake
# gives  std::string_view name(std::string_view file)  (empty when unknown).
set(tables "")
set(entries "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR bytes "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  string(REGEX REPLACE "(([^,]*,){16})" "\\1\n" body "${body}")
  string(APPEND tables "const char kFile${index}[${bytes} + 1] = {\n${body}0};\n")
  string(APPEND entries "        {\"${name}\", {kFile${index}, ${bytes}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Made at build time from files under ${BASE}; do not edit.\n#include <string_view>\n#include <utility>\n\nnamespace sorvel::site {\nnamespace {\n${tables}}  // namespace\n\nstd::string_view ${FUNCTION}(std::string_view file) {\n    static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {\n${entries}    };\n    for (const auto& [name, bytes] : kFiles)\n        if (name == file) return bytes;\n    return {};\n}\n\n}  // namespace sorvel::site\n")
# Unchanged output keeps its time stamp, so nothing rebuilds for nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
