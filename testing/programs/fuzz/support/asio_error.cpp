// Asio's error categories alone: a unit that includes Asio's headers refers
// to them at start-up, while its reader never reaches the rest of Asio, whose
// whole compiled form (boost_impl.cpp) a fuzz target does not need.
#include <boost/asio/impl/error.ipp>
