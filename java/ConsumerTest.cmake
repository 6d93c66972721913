# Installs the artifact into a fresh repository under WORK_DIR, then compiles and runs a small
# consumer against the installed jar with plain javac and java: once from the class path and once
# from the module path. Fails unless both runs print "consumer ok" and no warning line.
# Arguments: WORK_DIR, JAVAC, JAVAS (the java launchers to run it with), CONSUMER_SOURCE and those
# of MavenInstall.cmake but REPOSITORY.
set(REPOSITORY "${WORK_DIR}/repository")
file(REMOVE_RECURSE "${WORK_DIR}")
include(${CMAKE_CURRENT_LIST_DIR}/MavenInstall.cmake)
string(REPLACE "." "/" group_path "${GROUP_ID}")
set(installed "${REPOSITORY}/${group_path}/${ARTIFACT_ID}/${VERSION}/${ARTIFACT_ID}-${VERSION}.jar")
foreach(suffix .jar -sources.jar -javadoc.jar .pom)
  set(file "${REPOSITORY}/${group_path}/${ARTIFACT_ID}/${VERSION}/${ARTIFACT_ID}-${VERSION}${suffix}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# A pom that a repository manager accepts names the licence and the source repository.
file(READ "${REPOSITORY}/${group_path}/${ARTIFACT_ID}/${VERSION}/${ARTIFACT_ID}-${VERSION}.pom" pom)
foreach(entry "<license>[ \n]*<name>[^<]+</name>"
              "<scm>[ \n]*<connection>scm:git:[^<]+</connection>")
  if(NOT pom MATCHES "${entry}")
    message(FATAL_ERROR "the installed pom lacks ${entry}:\n${pom}")
  endif()
endforeach()

execute_process(COMMAND ${JAVAC} -Xlint:all -Werror -cp "${installed}" -d "${WORK_DIR}/classes"
                        "${CONSUMER_SOURCE}"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "javac of the consumer failed:\n${out}")
endif()

set(runs
    "class path|-cp|${installed}:${WORK_DIR}/classes|--enable-native-access=ALL-UNNAMED"
    "module path|--module-path|${installed}|--add-modules=quenbry.pipes|--enable-native-access=quenbry.pipes|-cp|${WORK_DIR}/classes")
foreach(java IN LISTS JAVAS)
  foreach(run IN LISTS runs)
    string(REPLACE "|" ";" run "${run}")
    list(POP_FRONT run what)
    execute_process(COMMAND ${java} ${run} Consumer
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    message(STATUS "${java}, the consumer from the ${what}:\n${out}")
    if(NOT result EQUAL 0 OR NOT out MATCHES "consumer ok" OR out MATCHES "WARNING")
      message(FATAL_ERROR "${java}: the consumer from the ${what} failed (exit ${result})")
    endif()
  endforeach()
endforeach()
