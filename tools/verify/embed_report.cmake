# Writes the proof report's page (built by scripts/report-template.mjs) into a C++ source as a
# byte array: cmake -DINPUT=report-template.html -DOUTPUT=report_template.cpp -P embed_report.cmake
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the proof report's page; do not edit.\n"
  "#include <cstddef>\n#include <string_view>\n"
  "namespace tolvane::verify {\n"
  "namespace {\nconstexpr char bytes[] = {\n${body}'\\0'};\n}\n"
  "extern const std::string_view report_template{bytes, ${size}};\n"
  "} // namespace tolvane::verify\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
