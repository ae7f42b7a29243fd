// The one compiled copy of Asio's TLS functions and of Beast's own (its field table, parsers,
// error categories): every other file sees only their declarations (BOOST_ASIO_SEPARATE_COMPILATION
// and BOOST_BEAST_SEPARATE_COMPILATION, set for everything that links corvanel_base).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
