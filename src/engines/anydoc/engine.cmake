# The document converter reads zip packages with libzip, XML with pugixml (both named in its
# headers) and, for parts read as they are inflated, expat; code pages with iconv (glibc).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(pugixml REQUIRED)
find_package(EXPAT REQUIRED)
target_link_libraries(rag_engines_anydoc PUBLIC PkgConfig::LIBZIP pugixml::pugixml EXPAT::EXPAT)
