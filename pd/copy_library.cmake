# Copies the library's own files (SRC, the source folder pd/grainhost) into the build's library
# folder DST, beside the binaries; nothing to copy while SRC does not exist.
file(MAKE_DIRECTORY ${DST})
if(EXISTS ${SRC})
  file(COPY ${SRC}/ DESTINATION ${DST})
endif()
