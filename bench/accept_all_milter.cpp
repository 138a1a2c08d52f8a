// The mail benchmark's yardstick for the milter protocol's own cost: a
// libmilter filter that negotiates nothing, so the MTA sends it every event
// and waits for every answer, and accepts every message.
//
//   accept_all_milter SOCKET
#include <libmilter/mfapi.h>

#include <cstdio>

namespace {

sfsistat Next(SMFICTX*) { return SMFIS_CONTINUE; }
sfsistat NextWith(SMFICTX*, char*) { return SMFIS_CONTINUE; }
sfsistat NextWithList(SMFICTX*, char**) { return SMFIS_CONTINUE; }
sfsistat Connect(SMFICTX*, char*, _SOCK_ADDR*) { return SMFIS_CONTINUE; }
sfsistat Header(SMFICTX*, char*, char*) { return SMFIS_CONTINUE; }
sfsistat Body(SMFICTX*, unsigned char*, size_t) { return SMFIS_CONTINUE; }
sfsistat Accept(SMFICTX*) { return SMFIS_ACCEPT; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: accept_all_milter SOCKET\n", stderr);
        return 2;
    }
    smfiDesc description = {};
    description.xxfi_name = const_cast<char*>("accept-all");
    description.xxfi_version = SMFI_VERSION;
    description.xxfi_connect = Connect;
    description.xxfi_helo = NextWith;
    description.xxfi_envfrom = NextWithList;
    description.xxfi_envrcpt = NextWithList;
    description.xxfi_header = Header;
    description.xxfi_eoh = Next;
    description.xxfi_body = Body;
    description.xxfi_eom = Accept;
    if (smfi_setconn(argv[1]) != MI_SUCCESS || smfi_register(description) != MI_SUCCESS ||
        smfi_opensocket(true) != MI_SUCCESS) {
        std::fprintf(stderr, "accept_all_milter: cannot listen at %s\n", argv[1]);
        return 2;
    }
    return smfi_main() == MI_SUCCESS ? 0 : 2;
}
