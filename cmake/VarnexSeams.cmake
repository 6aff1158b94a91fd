# varnex_include_root(<out-var> <name> <path>...)
#
# Makes a directory in the build tree that holds only the given paths of the
# source tree (files or directories, relative to the top, kept at the same
# relative place) as links, and sets <out-var> to it. A target given that
# directory as its include root reaches "proto/fip_dcmd.h" and the like and
# nothing beside them, although the parent of proto/ also holds sim/.
function(varnex_include_root out name)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${name})
  file(REMOVE_RECURSE ${root})  # removes the links, not what they point at
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${path})
      message(FATAL_ERROR "include root ${name}: ${path} is not in the source tree")
    endif()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# varnex_link_closure(<out-var> <target>)
#
# Every target that <target> links, directly or through the link interfaces
# of what it links (generator expressions taken as their content).
function(varnex_link_closure out target)
  set(seen)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(item IN LISTS links)
      set(previous)
      while(NOT item STREQUAL previous)
        set(previous "${item}")
        string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" item "${item}")
      endwhile()
      if(NOT item MATCHES "^::@")  # markers of a link made from another directory
        list(APPEND pending ${item})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
