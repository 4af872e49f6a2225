# Sources compiled in batches ("unity" groups): each row of a group list
# (tests/unity_groups.txt, core/unity_groups.txt, app/unity_groups.txt; written
# by tools/unity_groups.py) is one generated source in the build folder that
# includes the row's sources in turn, and a source no row names compiles alone.
# Those includes name no folder of the checkout ("unit/base/x_test.cpp",
# "cloud/realtime.cpp", found through the target's include folder), so the
# compiler cache serves the batches to every checkout; a generated source is
# written only when its text changes, so a group that did not change is not
# compiled again.

# The rows of the group list `file` (none when it does not exist), into `out`.
function(plenwarth_unity_rows out file)
  set(rows "")
  if(EXISTS ${file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} rows REGEX "^[A-Za-z]")
  endif()
  set(${out} ${rows} PARENT_SCOPE)
endfunction()

# plenwarth_unity_sources(<srcs_var> ROWS <rows_var> KEY <first field>
#                         ROOT <include root> FOLDER <folder> OUTPUT <folder> [WHOLE]
#                         [TARGET <target>])
# The sources to compile from the list `srcs_var`, for the rows of `rows_var`
# whose first field is KEY: their sources are in ROOT/FOLDER and are included
# as "FOLDER/<source>". The grouped ones give way to their groups' generated
# sources, written to OUTPUT (and stay in the list as HEADER_FILE_ONLY). A
# source with compile properties of its own, or one not in the list, is left
# out of its group; with WHOLE, a group missing any of its sources is left
# out whole (each of its sources compiles alone). Source properties are those
# of the current folder, or with TARGET those of the folder that made the
# target (the fuzz build adds the engine's sources from tests/fuzz).
function(plenwarth_unity_sources srcs_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WHOLE" "ROWS;KEY;ROOT;FOLDER;OUTPUT;TARGET" "")
  set(scope "")
  if(arg_TARGET)
    set(scope TARGET_DIRECTORY ${arg_TARGET})
  endif()
  set(srcs ${${srcs_var}})
  set(written "")
  set(grouped "")
  foreach(row IN LISTS ${arg_ROWS})
    string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
    list(POP_FRONT fields key)
    if(NOT key STREQUAL arg_KEY)
      continue()
    endif()
    set(text "")
    set(members "")
    set(whole TRUE)
    foreach(name IN LISTS fields)
      set(path ${arg_ROOT}/${arg_FOLDER}/${name})
      if(NOT path IN_LIST srcs OR path IN_LIST grouped OR path IN_LIST members)
        set(whole FALSE)
        continue()
      endif()
      get_source_file_property(defs ${path} ${scope} COMPILE_DEFINITIONS)
      get_source_file_property(opts ${path} ${scope} COMPILE_OPTIONS)
      if(defs OR opts)
        set(whole FALSE)
        continue()
      endif()
      string(APPEND text "#include \"${arg_FOLDER}/${name}\"\n")
      list(APPEND members ${path})
    endforeach()
    list(LENGTH members count)
    if(count LESS 2 OR (arg_WHOLE AND NOT whole))
      continue()
    endif()
    list(GET members 0 first)
    get_filename_component(stem ${first} NAME_WE)
    set(unity ${arg_OUTPUT}/${stem}_group.cpp)
    file(CONFIGURE OUTPUT ${unity} CONTENT "${text}" @ONLY)
    set_source_files_properties(${members} ${scope} PROPERTIES HEADER_FILE_ONLY ON)
    # GCC takes a type defined outside the main file for one of a header, and
    # warns when it holds an anonymous-namespace type (another unit including
    # the header would see another type). The batched sources are included by
    # their group's unit alone.
    set_source_files_properties(${unity} ${scope} PROPERTIES
      COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    list(APPEND written ${unity})
    list(APPEND grouped ${members})
    # The group's unit takes its first source's place, so the sources keep
    # nearly the order they had apart (the order tests register in, and
    # static objects are made in).
    list(FIND srcs ${first} at)
    list(INSERT srcs ${at} ${unity})
  endforeach()
  # Groups no longer in the list leave no stale source behind.
  file(GLOB old ${arg_OUTPUT}/*.cpp)
  foreach(file IN LISTS old)
    if(NOT file IN_LIST written)
      file(REMOVE ${file})
    endif()
  endforeach()
  set(${srcs_var} ${srcs} PARENT_SCOPE)
endfunction()

# Calls plenwarth_unity_sources for each folder under `root` that holds a
# source of `srcs_var`, with the rows of `rows_var` keyed by that folder
# (relative to `root`), writing to <output>/<folder>. Extra arguments (WHOLE,
# TARGET <target>) are passed on.
function(plenwarth_unity_folders srcs_var rows_var root output)
  set(srcs ${${srcs_var}})
  set(folders "")
  foreach(src IN LISTS srcs)
    file(RELATIVE_PATH rel ${root} ${src})
    get_filename_component(folder ${rel} DIRECTORY)
    if(folder AND NOT rel MATCHES "^\\.\\./")
      list(APPEND folders ${folder})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    plenwarth_unity_sources(srcs ROWS ${rows_var} KEY ${folder} ROOT ${root} FOLDER ${folder}
      OUTPUT ${output}/${folder} ${ARGN})
  endforeach()
  set(${srcs_var} ${srcs} PARENT_SCOPE)
endfunction()
