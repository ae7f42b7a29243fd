// The one compiled copy of Asio's own functions (its scheduler, reactor, timers, sockets): every
// other file sees only their declarations (BOOST_ASIO_SEPARATE_COMPILATION, set for everything
// that links corvanel_base), where each file that included Asio compiled them all again.
#include <boost/asio/impl/src.hpp>
