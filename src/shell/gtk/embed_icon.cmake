# Writes the PNG file IN into OUT as the byte array declared in shell/gtk/icon.hpp.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from assets/velmora-live.svg by embed_icon.cmake.\n"
                  "#include \"shell/gtk/icon.hpp\"\n\nnamespace shell::gtk {\n"
                  "const unsigned char kIconPNG[] = {${bytes}};\n"
                  "const std::size_t kIconPNGSize = sizeof(kIconPNG);\n}  // namespace shell::gtk\n")
