# Which source the programs are built from: the short id of the commit checked out in the
# source folder, written to a header before every build (run as a script: cmake
# -DPALVANE_SOURCE_DIR=... -DPALVANE_SOURCE_ID_HEADER=... [-DPALVANE_GIT=...] -P ...), so that a
# build after `git pull` or `git checkout` never shows the source built before. The header is
# rewritten only when the id changes, so that an unchanged source rebuilds nothing. A source
# that is not a git checkout of its own (a copied or unpacked tree, or git missing) builds with
# an empty id.
if(NOT PALVANE_SOURCE_DIR OR NOT PALVANE_SOURCE_ID_HEADER)
  message(FATAL_ERROR "PalvaneSourceId.cmake needs PALVANE_SOURCE_DIR and PALVANE_SOURCE_ID_HEADER")
endif()
if(NOT PALVANE_GIT)
  set(PALVANE_GIT git)
endif()

set(id "")
# Only a checkout whose top is the source folder itself: a tree unpacked inside another
# repository (a home folder kept in git) is not that repository's commit.
execute_process(COMMAND "${PALVANE_GIT}" -C "${PALVANE_SOURCE_DIR}" rev-parse --show-toplevel
                RESULT_VARIABLE top_result OUTPUT_VARIABLE top
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(top_result EQUAL 0)
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${PALVANE_SOURCE_DIR}" source)
  if(top STREQUAL source)
    execute_process(COMMAND "${PALVANE_GIT}" -C "${PALVANE_SOURCE_DIR}" rev-parse --short=7 HEAD
                    RESULT_VARIABLE head_result OUTPUT_VARIABLE head
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(head_result EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(id "${head}")
    endif()
  endif()
endif()

string(CONCAT text "// Written by cmake/PalvaneSourceId.cmake at each build.\n"
                   "#define PV_SOURCE_ID \"${id}\"\n")
set(old "")
if(EXISTS "${PALVANE_SOURCE_ID_HEADER}")
  file(READ "${PALVANE_SOURCE_ID_HEADER}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${PALVANE_SOURCE_ID_HEADER}" "${text}")
endif()
