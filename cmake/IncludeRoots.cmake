# Include roots, one per layer, so that the build refuses an include of a layer above.
#
# Sources include from the top of the tree ("zandrelle/base/trace.h", "platform/clock/clock.h"), but
# no target gets the top of the tree itself as an include path. zorv_include_root(<var> <folder>)
# makes ${CMAKE_BINARY_DIR}/include_roots/<folder>/<folder>, a link to the source folder, and sets
# <var> to the root above it: that root shows the one folder under its usual path and nothing else.
# A layer's target puts its own root on its PUBLIC include path and links the layers below it, so
# it sees their roots too, and an include of a layer above it names a file that none of its roots
# holds.
function(zorv_include_root var folder)
  set(root "${CMAKE_BINARY_DIR}/include_roots/${folder}")
  get_filename_component(link_parent "${root}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${link_parent}")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  set(${var} "${root}" PARENT_SCOPE)
endfunction()
