# qpdf: the tolerant PDF reader and writer.
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
target_link_libraries(rag_core PUBLIC PkgConfig::QPDF)
target_compile_definitions(rag_core PUBLIC POINTERHOLDER_TRANSITION=4)
