# Run at build time: writes OUTPUT with the project's version and, when the tree is a git
# checkout, its commit (and -dirty when tracked files differ from it). The file is only
# rewritten when its text changes, so an unchanged tree rebuilds nothing.
set(git_suffix "")
find_program(git_program git)
if(git_program AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE git_hash OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_failed ERROR_QUIET)
  if(NOT git_failed AND git_hash)
    execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE git_changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(git_suffix " (git ${git_hash}")
    if(git_changes)
      string(APPEND git_suffix "-dirty")
    endif()
    string(APPEND git_suffix ")")
  endif()
endif()
set(text "// Written by cmake/git_version.cmake at build time.\n#define VXT7_VERSION \"${VERSION}\"\n#define VXT7_GIT_SUFFIX \"${git_suffix}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
