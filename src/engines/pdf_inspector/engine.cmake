# MuPDF is shipped as static archives: its private link needs come from pkg-config --static,
# plus HarfBuzz, which the archive uses for text shaping but the .pc file does not name.
pkg_check_modules(MUPDF_STATIC REQUIRED mupdf harfbuzz)
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs mupdf
  OUTPUT_VARIABLE RAG_MUPDF_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(RAG_MUPDF_LIBS UNIX_COMMAND "${RAG_MUPDF_LIBS}")
target_link_libraries(rag_engines_pdf_inspector PRIVATE ${RAG_MUPDF_LIBS} -lharfbuzz)
