# The mail protocol and message layer (app/src/mail) as a library of its own: it needs no window
# shell, so its suites build and run quickly and also run under the sanitizers (VELORA_TOOLS_ONLY).
# velora_lib links it; app/tests/mail are its suites. Suites named *_server_test start real peers
# (Dovecot, aiosmtpd, the scripted fault peer under testing/mail_peers) and are left out of the
# sanitizer build.
include_guard(GLOBAL)
set(velora_mail_dir ${CMAKE_CURRENT_LIST_DIR})
file(GLOB velora_mail_srcs CONFIGURE_DEPENDS ${velora_mail_dir}/src/mail/*.cpp)
# The connection registry needs the keychain and the backend client, and the agent's mail tools
# need the registry: both are velora_lib's.
list(FILTER velora_mail_srcs EXCLUDE REGEX "/(connections|mail_tools)\\.cpp$")
add_library(velora_mail STATIC ${velora_mail_srcs})
target_include_directories(velora_mail PUBLIC ${velora_mail_dir}/include PRIVATE ${velora_mail_dir}/src)
target_link_libraries(velora_mail PUBLIC velora_tools fmt::fmt Threads::Threads
                                  PRIVATE velora_base PkgConfig::OPENSSL PkgConfig::ICU PkgConfig::GMIME
                                          PkgConfig::LIBXML2)
set_target_properties(velora_mail PROPERTIES POSITION_INDEPENDENT_CODE ON)
velora_unity(velora_mail)
# The built-in providers' servers are settings of the build.
set(VELORA_MAIL_YANDEX_IMAP "imap.yandex.ru" CACHE STRING "IMAP host of the built-in provider yandex")
set(VELORA_MAIL_YANDEX_SMTP "smtp.yandex.ru" CACHE STRING "SMTP host of the built-in provider yandex")
set(VELORA_MAIL_MAILRU_IMAP "imap.mail.ru" CACHE STRING "IMAP host of the built-in provider mailru")
set(VELORA_MAIL_MAILRU_SMTP "smtp.mail.ru" CACHE STRING "SMTP host of the built-in provider mailru")
set(VELORA_MAILRU_BRAND "Mail.ru" CACHE STRING "Display name of the built-in provider mailru")
target_compile_definitions(velora_mail PRIVATE VELORA_MAIL_YANDEX_IMAP="${VELORA_MAIL_YANDEX_IMAP}"
                                               VELORA_MAIL_YANDEX_SMTP="${VELORA_MAIL_YANDEX_SMTP}"
                                               VELORA_MAIL_MAILRU_IMAP="${VELORA_MAIL_MAILRU_IMAP}"
                                               VELORA_MAIL_MAILRU_SMTP="${VELORA_MAIL_MAILRU_SMTP}")

if(VELORA_BUILD_TESTS)
  file(GLOB velora_mail_tests CONFIGURE_DEPENDS ${velora_mail_dir}/tests/mail/*_test.cpp)
  if(VELORA_TOOLS_ONLY)
    list(FILTER velora_mail_tests EXCLUDE REGEX "_server_test\\.cpp$")
  endif()
  foreach(src IN LISTS velora_mail_tests)
    get_filename_component(name ${src} NAME_WE)
    set(exe velora_mail_${name})
    add_executable(${exe} ${src})
    # Unoptimised as the other suites; GMime's large-file define rules out their shared header.
    target_compile_options(${exe} PRIVATE ${VELORA_TEST_OPT})
    target_include_directories(${exe} PRIVATE ${velora_mail_dir}/tests ${velora_mail_dir}/src
                                              ${PROJECT_SOURCE_DIR}/testing/include)
    target_link_libraries(${exe} PRIVATE velora_mail velora_base PkgConfig::GMIME GTest::gmock GTest::gtest_main
                                         Threads::Threads)
    target_compile_definitions(${exe} PRIVATE VELORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                              VELORA_MAIL_PEERS="${PROJECT_SOURCE_DIR}/testing/mail_peers")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 ENVIRONMENT "VELORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endif()
