# nuvari_embed_page(TARGET lib INPUT_DIR dir FUNCTION name [DEPENDS files...]): a static library
# whose one generated source holds the files of `dir` as brotli streams, returned by
# `nuvari::<name>()` as an EmbeddedAssetSet. The generator refuses inline scripts and styles and
# references to missing files, which fails the build.
include_guard(GLOBAL)

add_executable(nuvari_generate_page_assets ${CMAKE_SOURCE_DIR}/tools/page_assets/generate_page_assets.cpp)
target_link_libraries(nuvari_generate_page_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
nuvari_target_defaults(nuvari_generate_page_assets)

function(nuvari_embed_page)
  cmake_parse_arguments(ARG "" "TARGET;INPUT_DIR;FUNCTION" "DEPENDS" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND nuvari_generate_page_assets --input ${ARG_INPUT_DIR} --output ${output} --function ${ARG_FUNCTION}
    DEPENDS nuvari_generate_page_assets ${ARG_DEPENDS}
    COMMENT "Embedding the page assets of ${ARG_INPUT_DIR}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${output})
  target_link_libraries(${ARG_TARGET} PUBLIC nuvari_platform_core)
endfunction()
