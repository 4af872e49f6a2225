// The compiled parts of Asio (with its TLS layer) and Beast, built once for
// the whole program. Every other source includes them with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION set
// (core/CMakeLists.txt), so it compiles only the templates it instantiates.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
