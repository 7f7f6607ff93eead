# The two Node.js programs of the build:
# - NUVARI_NODE_EXECUTABLE, the machine's own, which the dev build's MCP runtime runs on
#   (bin/nuvari-node) as the package's does: the first node on the PATH that is not one of the
#   releases scripts/lib/node_binaries.sh unpacks into build/node/;
# - NUVARI_TOOLS_NODE_EXECUTABLE, the first node on the PATH, which the build and test tools run on:
#   the Makefile puts build/node/tools/bin there first when the machine's is too old for them.
# A cached path whose file is gone (build/node/tools is removed once the machine's Node.js is new
# enough) is looked up again, as is a cached machine's Node.js that is one of build/node/'s.
include_guard(GLOBAL)

set(nuvari_node_releases ${CMAKE_SOURCE_DIR}/build/node)

# nuvari_outside_node_releases(RESULT CANDIDATE): false when CANDIDATE leads into build/node/.
function(nuvari_outside_node_releases result candidate)
  file(REAL_PATH "${candidate}" real)
  file(REAL_PATH "${nuvari_node_releases}" releases)
  string(FIND "${real}/" "${releases}/" at)
  if(at EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(nuvari_cached_node "${NUVARI_NODE_EXECUTABLE}")
if(nuvari_cached_node)
  set(nuvari_keep_node TRUE)
  nuvari_outside_node_releases(nuvari_keep_node "${nuvari_cached_node}")
  if(NOT EXISTS "${nuvari_cached_node}" OR NOT nuvari_keep_node)
    unset(NUVARI_NODE_EXECUTABLE CACHE)
  endif()
endif()
if(NUVARI_TOOLS_NODE_EXECUTABLE AND NOT EXISTS "${NUVARI_TOOLS_NODE_EXECUTABLE}")
  unset(NUVARI_TOOLS_NODE_EXECUTABLE CACHE)
endif()

find_program(NUVARI_NODE_EXECUTABLE NAMES node nodejs VALIDATOR nuvari_outside_node_releases REQUIRED
             DOC "The Node.js the dev build's MCP runtime runs on")
find_program(NUVARI_TOOLS_NODE_EXECUTABLE NAMES node nodejs REQUIRED
             DOC "The Node.js the build and test tools run on")
