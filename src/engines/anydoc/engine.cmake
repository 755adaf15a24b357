# The document converter reads zip packages with libzip, XML with pugixml, code pages with iconv (glibc).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(pugixml REQUIRED)
target_link_libraries(rag_core PUBLIC PkgConfig::LIBZIP pugixml::pugixml)
