#pragma once

#include "core/net/network_settings.h"

#include <cstdint>
#include <string>

namespace tarvo2 {

// Time-outs of the transport. The defaults are the launcher's; tests and the headless updater
// may shorten them.
struct TransportSettings {
    int manifestIdleSeconds = 30;
    int fileIdleSeconds = 60;
    int connectTimeoutSeconds = 30;
    uint64_t manifestMaxBytes = uint64_t(256) << 20;
    // Bandwidth cap of all transfers together, in bytes per second; 0: none.
    uint64_t maxBytesPerSecond = 0;
    // The proxies; empty: every server is reached directly.
    ProxySettings proxies;
};

// Where the launcher's list and files come from. Never empty, never ending in "/".
struct Origins {
    // The site: the file list, its signature, every file and the launcher download.
    std::string site;
    // The CDN: content-addressed files (/pack/...), before the site.
    std::string cdn;
};

// The built-in origins (the build options TARVO2_SITE_BASE and TARVO2_CDN_BASE).
Origins builtInOrigins();

// Everything a Launcher is told when it is made; it never changes afterwards. The programs build
// it from the environment in their mains (fromEnvironment); tests build it directly.
struct LauncherConfig {
    Origins origins = builtInOrigins();
    // The game folder; empty: there is none, and a run fails with "Oyun klasörü bulunamadı.".
    std::string gameDir;
    // Seconds between background checks.
    long pollSeconds = 180;
    TransportSettings transport;
    // The Ed25519 public key (PEM) that releases must be signed with; empty: releases are taken
    // unsigned.
    std::string releaseKey;
    // The running launcher's version (CFBundleShortVersionString); "?" when unknown.
    std::string launcherVersion = "?";
    // Whether a run waits while another launcher updates the game folder (FolderLock); false: it
    // fails at once with FolderBusy.
    bool waitForFolder = true;

    // The origins, game folder (created), poll interval and transport settings that the
    // environment gives (see the functions below); no release key, version "?".
    static LauncherConfig fromEnvironment();
};

// VUREK2_LAUNCHER_BASE without trailing "/" as both origins; the built-in ones when it is unset or
// empty (or only slashes, for the site).
Origins originsFromEnvironment();

// VUREK2_LAUNCHER_DIR, else "Tarvo2" in the per-user data folder; without any home directory a
// "Tarvo2" folder in the system temporary directory's per-user area (see README). The folder is
// created. Empty when there is none.
std::string gameDirFromEnvironment();

// VUREK2_LAUNCHER_POLL: the integer at its start (after white space) when it is above 0, else 180.
long pollSecondsFromEnvironment();

// The settings that the environment gives: VUREK2_LAUNCHER_RATE and the proxy variables, over the
// built-in time-outs.
TransportSettings transportSettingsFromEnvironment();

} // namespace tarvo2
