# cmake -DFROM=<folder> -DTO=<folder> -P copy_if_present.cmake: copies the folder when it exists
# (the browser worker's packages are installed by bootstrap; a build without them still works).
if(EXISTS "${FROM}")
  file(COPY "${FROM}/" DESTINATION "${TO}")
endif()
