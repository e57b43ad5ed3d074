#include "boot/efi/tests/stub_fixture.h"
