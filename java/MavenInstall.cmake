# Installs the jar, its sources and Javadoc jars and the pom into a local Maven repository laid
# out as Maven's own install does: REPOSITORY/<group as folders>/<artifact>/<version>/.
# Arguments: REPOSITORY, GROUP_ID, ARTIFACT_ID, VERSION, JAR, SOURCES_JAR, JAVADOC_JAR, POM.
foreach(argument REPOSITORY GROUP_ID ARTIFACT_ID VERSION JAR SOURCES_JAR JAVADOC_JAR POM)
  if(NOT DEFINED ${argument} OR "${${argument}}" STREQUAL "")
    message(FATAL_ERROR "MavenInstall.cmake needs -D${argument}=...")
  endif()
endforeach()
string(REPLACE "." "/" group_path "${GROUP_ID}")
set(artifact_dir "${REPOSITORY}/${group_path}/${ARTIFACT_ID}")
set(version_dir "${artifact_dir}/${VERSION}")
set(base "${version_dir}/${ARTIFACT_ID}-${VERSION}")
file(MAKE_DIRECTORY "${version_dir}")
file(COPY_FILE "${JAR}" "${base}.jar")
file(COPY_FILE "${SOURCES_JAR}" "${base}-sources.jar")
file(COPY_FILE "${JAVADOC_JAR}" "${base}-javadoc.jar")
file(COPY_FILE "${POM}" "${base}.pom")
string(TIMESTAMP updated "%Y%m%d%H%M%S" UTC)
file(WRITE "${artifact_dir}/maven-metadata-local.xml"
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<metadata>
  <groupId>${GROUP_ID}</groupId>
  <artifactId>${ARTIFACT_ID}</artifactId>
  <versioning>
    <release>${VERSION}</release>
    <versions>
      <version>${VERSION}</version>
    </versions>
    <lastUpdated>${updated}</lastUpdated>
  </versioning>
</metadata>
")
message(STATUS "Installed ${GROUP_ID}:${ARTIFACT_ID}:${VERSION} into ${version_dir}")
