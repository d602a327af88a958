# Build-time generation of what must agree with the built programs, run as
#   cmake -DWHAT=completion -DBIN_DIR=... -DOUTPUT=... -P generate.cmake
#   cmake -DWHAT=manual -DBIN_DIR=... -DPROGRAM=vaultix -DSECTION=1 -DSUMMARY=... \
#         -DINCLUDE=static.h2m [-DCOMMANDS=ON] -DVERSION=... -DOUTPUT=....gz -P generate.cmake
# The programs run by their bare names from BIN_DIR, so that what they
# print names them as a user types them, not by their build path.

set(ENV{PATH} "${BIN_DIR}:$ENV{PATH}")

function(run_captured out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${result}): ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text as lines of roff that show it as it is: a backslash as \e, a dash as
# \- (so that options copied from the page work), a line that starts with
# a control character guarded by \&.
function(as_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(WHAT STREQUAL "completion")
  run_captured(script vaultix --bash-completion)
  file(WRITE "${OUTPUT}" "${script}")
elseif(WHAT STREQUAL "manual")
  get_filename_component(work "${OUTPUT}" DIRECTORY)
  set(includes --include "${INCLUDE}")
  if(COMMANDS)
    # Every subcommand's own --help, without the exit codes and machine
    # folder note that each one repeats from the top-level help.
    run_captured(paths ${PROGRAM} --command-paths)
    string(REPLACE "\n" ";" paths "${paths}")
    set(sections "[COMMANDS]\nEach command's help, as ${PROGRAM} COMMAND \\-\\-help prints it.\n")
    foreach(path IN LISTS paths)
      if(path STREQUAL "")
        continue()
      endif()
      string(REPLACE " " ";" words "${path}")
      run_captured(help ${PROGRAM} ${words} --help)
      string(REGEX REPLACE "\nExit codes:.*" "" help "${help}")
      string(STRIP "${help}" help)
      as_roff(help "${help}")
      set(sections "${sections}.SS \"${PROGRAM} ${path}\"\n.nf\n${help}\n.fi\n")
    endforeach()
    file(WRITE "${work}/${PROGRAM}-commands.h2m" "${sections}")
    list(APPEND includes --include "${work}/${PROGRAM}-commands.h2m")
  endif()
  set(page "${work}/${PROGRAM}.${SECTION}")
  run_captured(ignored help2man --no-info --section=${SECTION} --version-string=${VERSION}
               "--name=${SUMMARY}" ${includes} --output=${page} ${PROGRAM})
  # -n: no name or time stamp in the archive, so that a rebuild is the same.
  run_captured(ignored gzip -n -9 -f "${page}")
  if(NOT "${page}.gz" STREQUAL "${OUTPUT}")
    file(RENAME "${page}.gz" "${OUTPUT}")
  endif()
else()
  message(FATAL_ERROR "WHAT must be completion or manual")
endif()
