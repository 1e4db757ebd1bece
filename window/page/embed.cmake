# Turns the page into a C++ source file holding its bytes, so that the page
# itself stays an ordinary file that opens in a browser.
#   cmake -DINPUT=status.html -DOUTPUT=page_data.cpp -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR bytes "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}" "// Made from window/page/status.html at build time; do not edit.\n#include \"window/page/page.h\"\n\nnamespace sorvel {\nnamespace {\nconst char kPage[${bytes} + 1] = {\n${body}0};\n}  // namespace\n\nstd::string_view statusPage() { return {kPage, ${bytes}}; }\n\n}  // namespace sorvel\n")
