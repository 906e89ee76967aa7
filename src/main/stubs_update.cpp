// Stand-ins until the self-update, the offline page and the boot language are built.
#include "main/boot_language.h"
#include "main/commands.h"
#include "main/offline_page.h"

namespace velto {

void velto_update_begin(weft::Invoke& call) { call.reply.err("no download in progress"); }
void velto_update_chunk(weft::Invoke& call) { call.reply.err("no download in progress"); }
void velto_update_install(weft::Invoke& call) { call.reply.err("no download in progress"); }

void install_offline_page(WebKitWebView*, OfflinePageArgs) {}

std::string read_boot_language(const weft::AppConfig&) { return ""; }

}  // namespace velto
