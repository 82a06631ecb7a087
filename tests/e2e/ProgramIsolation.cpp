// The receiver program listens on the wildcard address and announces
// itself, so this suite (and every program it starts) runs in the private
// network namespace, behind the hidden system bus, set up before main().
#include "platform_net/Isolation.cpp"
