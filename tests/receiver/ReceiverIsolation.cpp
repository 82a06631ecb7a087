// The receiver's listener binds the wildcard address and announces itself,
// so this suite runs in the private network namespace (and behind the hidden
// system bus) that the network tests set up before main().
#include "platform_net/Isolation.cpp"
