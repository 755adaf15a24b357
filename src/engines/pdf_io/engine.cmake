# qpdf: the tolerant PDF reader and writer.
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
target_link_libraries(rag_engines_pdf_io PRIVATE PkgConfig::QPDF)
target_compile_definitions(rag_engines_pdf_io PRIVATE POINTERHOLDER_TRANSITION=4)
# qpdf's JSON.hh keeps a std::vector of its own incomplete class, which clang refuses in C++20
# mode (constexpr vector destructor); the one file that includes qpdf builds as C++17.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/pdf_io.cpp PROPERTIES COMPILE_OPTIONS "-std=gnu++17")
