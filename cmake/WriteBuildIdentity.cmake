# Writes build-identity.generated.json at build time (cmake -P), so a built tree
# names the revision it was built from. Inputs:
#   SOURCE_DIR      the source tree
#   OUTPUT          the file to write
#   GIT_EXECUTABLE  git found at configure time (may be empty)
# The revision comes from the checkout (git rev-parse HEAD). Without git or outside a
# checkout, a full revision in TALLYWICK_BUILD_SOURCE_REVISION (given by whoever
# builds a source archive of a known commit) is used; otherwise the file says the
# revision is unavailable and leaves source_revision empty, so runs are refused
# rather than started under an unknown build.
cmake_minimum_required(VERSION 3.25)

set(_revision "")
set(_origin "unavailable")
set(_dirty "false")

if(GIT_EXECUTABLE AND EXISTS "${GIT_EXECUTABLE}")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
    OUTPUT_VARIABLE _toplevel RESULT_VARIABLE _top_rc ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 10)
  # Only the source tree's own checkout counts, not one that merely encloses it.
  if(_top_rc EQUAL 0)
    file(REAL_PATH "${_toplevel}" _toplevel_real)
    file(REAL_PATH "${SOURCE_DIR}" _source_real)
  endif()
  if(_top_rc EQUAL 0 AND _toplevel_real STREQUAL _source_real)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse HEAD
      OUTPUT_VARIABLE _head RESULT_VARIABLE _head_rc ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 10)
    string(TOLOWER "${_head}" _head)
    if(_head_rc EQUAL 0 AND _head MATCHES "^[0-9a-f]+$")
      string(LENGTH "${_head}" _head_length)
      if(_head_length EQUAL 40)
        set(_revision "${_head}")
        set(_origin "git")
        execute_process(
          COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
          OUTPUT_VARIABLE _status RESULT_VARIABLE _status_rc ERROR_QUIET TIMEOUT 10)
        if(_status_rc EQUAL 0 AND NOT _status STREQUAL "")
          set(_dirty "true")
        endif()
      endif()
    endif()
  endif()
endif()

if(_revision STREQUAL "")
  string(STRIP "$ENV{TALLYWICK_BUILD_SOURCE_REVISION}" _given)
  string(TOLOWER "${_given}" _given)
  string(LENGTH "${_given}" _given_length)
  if(_given_length EQUAL 40 AND _given MATCHES "^[0-9a-f]+$")
    set(_revision "${_given}")
    set(_origin "environment")
  endif()
endif()

set(_extra "")
foreach(_pair "build_time;TALLYWICK_BUILD_TIME" "build_label;TALLYWICK_BUILD_LABEL")
  list(GET _pair 0 _key)
  list(GET _pair 1 _env)
  string(STRIP "$ENV{${_env}}" _value)
  if(NOT _value STREQUAL "")
    string(REPLACE "\\" "\\\\" _value "${_value}")
    string(REPLACE "\"" "\\\"" _value "${_value}")
    string(APPEND _extra "  \"${_key}\": \"${_value}\",\n")
  endif()
endforeach()

set(_content "{\n  \"baseline\": \"Tallywick\",\n${_extra}  \"source_revision\": \"${_revision}\",\n  \"source_revision_origin\": \"${_origin}\",\n  \"source_tree_dirty\": ${_dirty},\n  \"manual_review_folder\": \"待人工复核\",\n  \"non_target_company_folder\": \"非目标公司发票\"\n}\n")

# Rewrite only on change, through a sibling renamed over the target.
set(_old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
endif()
if(NOT _old STREQUAL _content)
  get_filename_component(_dir "${OUTPUT}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  file(WRITE "${OUTPUT}.tmp" "${_content}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
endif()
