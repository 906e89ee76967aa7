// The own-page check: the main window showing an https page of the panel host. The sign-in
// commands need it as much as the gate, so it sits below both.
#pragma once
#include "weft/app.h"

namespace velto {

bool is_own_page(const weft::Window& window);

}  // namespace velto
