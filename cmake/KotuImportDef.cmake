# Run as a script (cmake -P) after kotu.dll is linked on 32-bit MinGW:
#   cmake -DIN=<kotu.def> -DOUT=<kotu-import.def> -P KotuImportDef.cmake
# The DLL exports the C interface's __stdcall functions under their plain
# names (--kill-at), so the linker writes them as "kotu_create = kotu_create@4"
# in IN. A C compiler's calls to them, though, name "kotu_create@4": OUT lists
# the decorated names, from which dlltool --kill-at makes the import library
# that maps each one onto the plain export.
file(STRINGS "${IN}" lines)
set(text "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^([ \t]*)[^ \t=]+ = ([^ \t]+@[0-9]+)" "\\1\\2" line "${line}")
  string(APPEND text "${line}\n")
endforeach()
file(WRITE "${OUT}" "${text}")
