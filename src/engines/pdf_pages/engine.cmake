# qpdf for the one-page documents of the cloud OCR client.
pkg_check_modules(RAG_QPDF REQUIRED IMPORTED_TARGET libqpdf)
target_link_libraries(rag_core PUBLIC PkgConfig::RAG_QPDF)
target_compile_definitions(rag_core PUBLIC POINTERHOLDER_TRANSITION=4)
