#pragma once

// The account-side services the dictation core uses, in one include.

#include "services/APIService.h"
#include "services/AccountRecords.h"
#include "services/AuthService.h"
#include "services/CleanupSettings.h"
#include "services/LocalSyncBuffer.h"
#include "services/RecordingHistoryStore.h"
