# Fails when a source or header of one layer includes a header of a layer it does not
# link (the layers depend only downward: base -> features, audio -> runtime -> engine
# -> service). Run at build time before the layer compiles (src/CMakeLists.txt):
#   cmake -DLAYER_DIR=src/engine -DSEES=engine,audio,features,base,runtime -P CheckLayerIncludes.cmake
# An include "x/Header.h" names layer x when src/x is a folder; SEES lists the layers
# LAYER_DIR's layer may include, its own among them.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" sees "${SEES}")
get_filename_component(layer ${LAYER_DIR} NAME)
get_filename_component(src ${LAYER_DIR} DIRECTORY)
file(GLOB files ${LAYER_DIR}/*.cpp ${LAYER_DIR}/*.h)
set(upward)
foreach(file ${files})
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/.*$" "\\1" included ${line})
    if(IS_DIRECTORY ${src}/${included} AND NOT included IN_LIST sees)
      get_filename_component(name ${file} NAME)
      list(APPEND upward "${layer}/${name} includes ${included}/, a layer it does not link")
    endif()
  endforeach()
endforeach()
if(upward)
  list(JOIN upward "\n  " text)
  message(FATAL_ERROR "Include against the layer order:\n  ${text}")
endif()
