# Writes a C++ source that holds the catalogue files as byte arrays:
#   cmake -DEN=<en.ftl> -DPL=<pl.ftl> -DOUT=<file.cpp> -P embed_catalogues.cmake
function(to_array file var)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  set(${var} "${body}" PARENT_SCOPE)
endfunction()
to_array("${EN}" en_body)
to_array("${PL}" pl_body)
file(WRITE "${OUT}.tmp" "// Generated from the catalogue files at build time; do not edit.
#include \"i18n/i18n.hpp\"

namespace zorvik::i18n {
namespace {
const char kEnglish[] = {${en_body} '\\0'};
const char kPolish[] = {${pl_body} '\\0'};
}  // namespace
std::string_view english_catalogue() { return {kEnglish, sizeof kEnglish - 1}; }
std::string_view polish_catalogue() { return {kPolish, sizeof kPolish - 1}; }
}  // namespace zorvik::i18n
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
