// socket_address.cpp - IPv4 address text conversion and the local interface list.
#include "socket_2.h"

char* C_Socket::IPToString(int, char*, int) { return nullptr; }
int C_Socket::ResolveAddress(const char*) { return -1; }
bool C_Socket::GetLocalAddressInfo(S_InterfaceInfo*, int*) { return false; }
bool C_Socket::IsLocalAddress(int) { return false; }
