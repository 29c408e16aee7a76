# The source revision and build time are stamped into one generated source at configure
# time only, so an ordinary rebuild does not recompile anything and ccache keeps hitting.
find_package(Git QUIET)
set(TAVERMOSS_REVISION "0000000000000000000000000000000000000000")
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    string(LENGTH "${rev}" len)
    if(len EQUAL 40)
      set(TAVERMOSS_REVISION "${rev}")
    endif()
  endif()
endif()
string(TIMESTAMP TAVERMOSS_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
set(TAVERMOSS_STAMP_FILE "${PROJECT_BINARY_DIR}/generated/version_stamp.cpp")
file(WRITE "${TAVERMOSS_STAMP_FILE}.tmp"
  "// Generated at configure time.\n#include \"internal/version/version.h\"\n"
  "namespace tavermoss::version {\n"
  "const char* const Revision = \"${TAVERMOSS_REVISION}\";\n"
  "const char* const BuildTime = \"${TAVERMOSS_BUILD_TIME}\";\n"
  "}  // namespace tavermoss::version\n")
file(COPY_FILE "${TAVERMOSS_STAMP_FILE}.tmp" "${TAVERMOSS_STAMP_FILE}" ONLY_IF_DIFFERENT)
file(REMOVE "${TAVERMOSS_STAMP_FILE}.tmp")
