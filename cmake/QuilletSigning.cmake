# Development code signing for the code-signing stand-in.
#
# At configure time the build directory receives a development anchor key pair and a leaf key pair
# (signing/anchor.key, anchor.pem, leaf.key, leaf.pem; private keys mode 0600, made with
# `openssl genpkey -algorithm ed25519`). No private key is ever committed: they exist only in the build
# directory. At build time the leaf certificate (team as subject OU) is issued by the anchor with
# quillet-codesign, and the `sign_bundle` target signs the helper executable (binding its embedded
# Info.plist) and then Quillet.app. Programs verify against the anchor public key named by the setting
# QUILLET_CODESIGN_ANCHOR (or the system root's Library/Security/QuilletCodeSigningAnchor.pem).
#
# Included from the top-level CMakeLists.txt after every target is defined; also runs in script mode
# (cmake -P) as the signing step itself.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: sign the helper (when present) and the bundle.
  foreach(var CODESIGN KEY CERTIFICATE BUNDLE HELPER_PLIST)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "QuilletSigning: ${var} is not set")
    endif()
  endforeach()
  set(helper "${BUNDLE}/Contents/Library/HelperTools/QuilletHelper")
  if(EXISTS "${helper}")
    execute_process(COMMAND "${CODESIGN}" sign --key "${KEY}" --certificate "${CERTIFICATE}"
                            --identifier orvex.Quillet.IconHelper --info-plist "${HELPER_PLIST}" "${helper}"
                    RESULT_VARIABLE result)
    if(result)
      message(FATAL_ERROR "QuilletSigning: signing ${helper} failed")
    endif()
  endif()
  if(EXISTS "${BUNDLE}/Contents/Info.plist")
    execute_process(COMMAND "${CODESIGN}" sign --key "${KEY}" --certificate "${CERTIFICATE}"
                            --identifier "${IDENTIFIER}" "${BUNDLE}"
                    RESULT_VARIABLE result)
    if(result)
      message(FATAL_ERROR "QuilletSigning: signing ${BUNDLE} failed")
    endif()
  endif()
  return()
endif()

set(QUILLET_SIGNING_TEAM "7QHM4RKX2V" CACHE STRING "Team identifier of the development signing certificate")
set(QUILLET_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing")
set(QUILLET_CODESIGN_ANCHOR "${QUILLET_SIGNING_DIR}/anchor.pem")

function(quillet_create_signing_identity)
  file(MAKE_DIRECTORY "${QUILLET_SIGNING_DIR}")
  find_program(QUILLET_OPENSSL_PROGRAM openssl)
  if(NOT QUILLET_OPENSSL_PROGRAM)
    message(WARNING "openssl not found: no development signing identity; the bundle stays unsigned")
    return()
  endif()
  foreach(name anchor leaf)
    if(NOT EXISTS "${QUILLET_SIGNING_DIR}/${name}.key")
      execute_process(COMMAND "${QUILLET_OPENSSL_PROGRAM}" genpkey -algorithm ed25519
                              -out "${QUILLET_SIGNING_DIR}/${name}.key"
                      RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
      if(result)
        message(FATAL_ERROR "could not create the development ${name} key")
      endif()
      file(CHMOD "${QUILLET_SIGNING_DIR}/${name}.key" PERMISSIONS OWNER_READ OWNER_WRITE)
    endif()
    if(NOT EXISTS "${QUILLET_SIGNING_DIR}/${name}.pem")
      execute_process(COMMAND "${QUILLET_OPENSSL_PROGRAM}" pkey -in "${QUILLET_SIGNING_DIR}/${name}.key" -pubout
                              -out "${QUILLET_SIGNING_DIR}/${name}.pem"
                      RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
      if(result)
        message(FATAL_ERROR "could not derive the development ${name} public key")
      endif()
      file(CHMOD "${QUILLET_SIGNING_DIR}/${name}.pem" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
  set(QUILLET_SIGNING_IDENTITY_READY TRUE PARENT_SCOPE)
endfunction()

quillet_create_signing_identity()

# The helper's Info.plist, embedded into its signature.
set(QUILLET_HELPER_INFO_PLIST "${QUILLET_SIGNING_DIR}/QuilletHelper-Info.plist")
file(WRITE "${QUILLET_HELPER_INFO_PLIST}.in" [=[<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleDevelopmentRegion</key>
	<string>en</string>
	<key>CFBundleExecutable</key>
	<string>QuilletHelper</string>
	<key>CFBundleIdentifier</key>
	<string>orvex.Quillet.IconHelper</string>
	<key>CFBundleInfoDictionaryVersion</key>
	<string>6.0</string>
	<key>CFBundleName</key>
	<string>QuilletHelper</string>
	<key>CFBundleShortVersionString</key>
	<string>1.0</string>
	<key>CFBundleSupportedPlatforms</key>
	<array>
		<string>MacOSX</string>
	</array>
	<key>CFBundleVersion</key>
	<string>24</string>
	<key>LSMinimumSystemVersion</key>
	<string>13.0</string>
</dict>
</plist>
]=])
configure_file("${QUILLET_HELPER_INFO_PLIST}.in" "${QUILLET_HELPER_INFO_PLIST}" COPYONLY)

if(QUILLET_SIGNING_IDENTITY_READY AND TARGET quillet-codesign)
  set(leaf_certificate "${QUILLET_SIGNING_DIR}/leaf.cert")
  add_custom_command(OUTPUT "${leaf_certificate}"
    COMMAND quillet-codesign issue --anchor-key "${QUILLET_SIGNING_DIR}/anchor.key"
            --leaf-key "${QUILLET_SIGNING_DIR}/leaf.key" --team "${QUILLET_SIGNING_TEAM}"
            --name "Quillet Development" --out "${leaf_certificate}"
    DEPENDS quillet-codesign "${QUILLET_SIGNING_DIR}/anchor.key" "${QUILLET_SIGNING_DIR}/leaf.key"
    COMMENT "Issuing the development signing certificate")
  add_custom_target(signing_identity DEPENDS "${leaf_certificate}")

  if(TARGET Quillet)
    add_custom_target(sign_bundle ALL
      COMMAND "${CMAKE_COMMAND}" -DCODESIGN=$<TARGET_FILE:quillet-codesign>
              "-DKEY=${QUILLET_SIGNING_DIR}/leaf.key" "-DCERTIFICATE=${leaf_certificate}"
              "-DBUNDLE=${QUILLET_BUNDLE_DIR}" "-DIDENTIFIER=${QUILLET_BUNDLE_IDENTIFIER}"
              "-DHELPER_PLIST=${QUILLET_HELPER_INFO_PLIST}"
              -P "${CMAKE_CURRENT_LIST_DIR}/QuilletSigning.cmake"
      COMMENT "Signing Quillet.app and its helper")
    add_dependencies(sign_bundle Quillet signing_identity)
    if(TARGET QuilletHelper)
      add_dependencies(sign_bundle QuilletHelper)
    endif()
    # The set-up test installs the signed bundle into a system root.
    if(TARGET app_tests)
      add_dependencies(app_tests sign_bundle)
    endif()
  endif()
endif()
