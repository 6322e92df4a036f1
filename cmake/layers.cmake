# A layer is a static library made of the sources of one folder (searched again at every build,
# so that a new file joins its layer by itself). Its include path exposes that folder alone, as
# <build>/include/<folder>/<folder> -> <source>/<folder>; a layer sees another folder's headers
# only by linking that layer.
#
#   vek_layer(FOLDER [PUBLIC targets...] [PRIVATE targets...] [EXCLUDE files...])
function(vek_expose_folder target scope folder)
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()

function(vek_layer folder)
  cmake_parse_arguments(LAYER "" "" "PUBLIC;PRIVATE;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  foreach(file IN LISTS LAYER_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${file})
  endforeach()
  add_library(vek_${folder} STATIC ${sources})
  vek_expose_folder(vek_${folder} PUBLIC ${folder})
  target_link_libraries(vek_${folder} PUBLIC ${LAYER_PUBLIC} PRIVATE ${LAYER_PRIVATE})
endfunction()

# The plug-in interface alone, in the paths it has in the tree and in an installation
# (include/vek/): what plug-in libraries are compiled against.
set(VEK_PLUGIN_HEADERS ext/plugin_api.h engine/patch_object.h engine/failure.h)
add_library(vek_plugin_sdk INTERFACE)
foreach(header IN LISTS VEK_PLUGIN_HEADERS)
  set(link ${CMAKE_BINARY_DIR}/include/plugin-sdk/${header})
  if(NOT EXISTS ${link})
    get_filename_component(dir ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${header} ${link} SYMBOLIC)
  endif()
endforeach()
target_include_directories(vek_plugin_sdk INTERFACE ${CMAKE_BINARY_DIR}/include/plugin-sdk)

# Keeps some of a layer's headers to itself and the layers granted its internals: the others see
# <build>/include/<folder>-face/<folder>/, links to every header of the folder but those named.
# vek_<folder>_internals grants the whole folder.
#   vek_hide_headers(FOLDER headers...)
function(vek_hide_headers folder)
  set(face ${CMAKE_BINARY_DIR}/include/${folder}-face)
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/${folder}
       ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  file(MAKE_DIRECTORY ${face}/${folder})
  foreach(header IN LISTS headers)
    set(link ${face}/${folder}/${header})
    if(header IN_LIST ARGN)
      file(REMOVE ${link})
    elseif(NOT EXISTS ${link})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder}/${header} ${link} SYMBOLIC)
    endif()
  endforeach()
  set_target_properties(vek_${folder} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${face})
  add_library(vek_${folder}_internals INTERFACE)
  target_include_directories(vek_${folder}_internals INTERFACE ${CMAKE_BINARY_DIR}/include/${folder})
endfunction()
