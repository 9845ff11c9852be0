# Builds the self-contained status page (the template with the chart library
# inlined) and writes it as a byte array into a C++ source.
#   cmake -DTEMPLATE=... -DJS=... -DCSS=... -DOUT=... -P embed_status_page.cmake
file(READ "${TEMPLATE}" page)
file(READ "${JS}" js)
file(READ "${CSS}" css)
string(REPLACE "@UPLOT_JS@" "${js}" page "${page}")
string(REPLACE "@UPLOT_CSS@" "${css}" page "${page}")
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(WRITE "${out_dir}/status_page.html" "${page}")
file(READ "${out_dir}/status_page.html" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from src/resources/status/status.html and third_party/uplot; do not edit.\n"
  "#include \"resources/status_page.h\"\n\n"
  "namespace {\nconst unsigned char kPage[] = {\n${bytes}0};\n}  // namespace\n\n"
  "const char* status_page_data() { return reinterpret_cast<const char*>(kPage); }\n"
  "size_t status_page_size() { return ${size}; }\n")
file(RENAME "${OUT}.tmp" "${OUT}")
