# Standby meta services on etcd (ha/): the etcd v3 API's messages and stubs, generated from the
# trimmed copies ha/etcd_kv.proto and ha/etcd_rpc.proto, and the client and election built on
# them, compiled into the engine's objects. Included by store/src/CMakeLists.txt after
# zelvo_store_objects is defined.
set(_zvo_ha_out ${CMAKE_CURRENT_BINARY_DIR}/generated/ha)
set(_zvo_ha_protos ${CMAKE_CURRENT_SOURCE_DIR}/ha/etcd_kv.proto
                   ${CMAKE_CURRENT_SOURCE_DIR}/ha/etcd_rpc.proto)
set(_zvo_ha_generated
  ${_zvo_ha_out}/etcd_kv.pb.cc ${_zvo_ha_out}/etcd_kv.pb.h
  ${_zvo_ha_out}/etcd_kv.grpc.pb.cc ${_zvo_ha_out}/etcd_kv.grpc.pb.h
  ${_zvo_ha_out}/etcd_rpc.pb.cc ${_zvo_ha_out}/etcd_rpc.pb.h
  ${_zvo_ha_out}/etcd_rpc.grpc.pb.cc ${_zvo_ha_out}/etcd_rpc.grpc.pb.h)
add_custom_command(
  OUTPUT ${_zvo_ha_generated}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_zvo_ha_out}
  COMMAND protobuf::protoc --proto_path=${CMAKE_CURRENT_SOURCE_DIR}
          --cpp_out=${CMAKE_CURRENT_BINARY_DIR}/generated
          --grpc_out=${CMAKE_CURRENT_BINARY_DIR}/generated
          --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
          ${_zvo_ha_protos}
  DEPENDS ${_zvo_ha_protos}
  COMMENT "etcd v3 API stubs from ha/etcd_kv.proto and ha/etcd_rpc.proto")

# protoc's sources each define file-static tables of the same names: never two in one unity
# batch (the sanitizer builds are unity builds).
set_source_files_properties(${_zvo_ha_out}/etcd_kv.pb.cc ${_zvo_ha_out}/etcd_rpc.pb.cc
                            ${_zvo_ha_out}/etcd_rpc.grpc.pb.cc
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_sources(zelvo_store_objects PRIVATE
  ${_zvo_ha_out}/etcd_kv.pb.cc
  ${_zvo_ha_out}/etcd_rpc.pb.cc
  ${_zvo_ha_out}/etcd_rpc.grpc.pb.cc
  ha/change_journal.cpp
  ha/change_mirror.cpp
  ha/config_store_url.cpp
  ha/etcd_client.cpp
  ha/follow_secret.cpp
  ha/leader_election.cpp
  ha/meta_leadership.cpp
  ha/standby_follower.cpp)
