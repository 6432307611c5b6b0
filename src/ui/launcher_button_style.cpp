/*
 * Turns a button's state into its colours as a pure function, with no widget involved. The enabled
 * state decides pressed, hovered and dim. The primary look is a gold gradient with dark text. The
 * secondary look is a translucent dark solid fill with cream text. Dimming blends the primary
 * gradient toward grey.
 */
#include "ui/launcher_button_style.h"

namespace tarvo2 {

namespace {

constexpr Rgba kGold { 214, 176, 98, 1.0 };
constexpr Rgba kHoverGold { 227, 180, 90, 1.0 };
constexpr Rgba kDarkText { 43, 23, 5, 1.0 };
constexpr Rgba kCreamText { 243, 230, 196, 1.0 };

Rgba withAlpha(Rgba colour, double alpha)
{
    colour.a = alpha;
    return colour;
}

} // namespace

bool operator==(const Rgba& x, const Rgba& y)
{
    return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
}

// Each channel keeps 65 % of itself: 245 becomes 245 * 0.65 + 127.5 * 0.35 = 203.875.
Rgba dimmed(const Rgba& colour)
{
    constexpr double grey = 127.5;
    constexpr double toward = 0.35;
    auto blend = [](double c) { return c * (1.0 - toward) + grey * toward; };
    return { blend(colour.r), blend(colour.g), blend(colour.b), 0.55 };
}

LauncherButtonLook launcherButtonLook(const LauncherButtonState& state)
{
    LauncherButtonLook look;
    // A disabled button never looks pressed or hovered, and a disabled primary is always dim. An
    // enabled primary right half dims only when its partner is present and disabled.
    if (state.enabled) {
        look.pressed = state.highlighted;
        look.hovered = state.hover;
        look.dim = state.primary && state.rightHalf && state.partnerPresent && !state.partnerEnabled;
    } else {
        look.dim = state.primary;
    }

    if (state.primary) {
        look.gradient = true;
        if (look.pressed) {
            look.fillTop = { 214, 176, 98, 1.0 };
            look.fillBottom = { 170, 118, 34, 1.0 };
        } else if (look.hovered) {
            look.fillTop = { 250, 224, 160, 1.0 };
            look.fillBottom = { 214, 160, 64, 1.0 };
        } else {
            look.fillTop = { 245, 213, 138, 1.0 };
            look.fillBottom = { 200, 144, 47, 1.0 };
        }
        if (look.dim) {
            look.fillTop = dimmed(look.fillTop);
            look.fillBottom = dimmed(look.fillBottom);
        }
        look.border = withAlpha(kGold, look.dim ? 0.45 : 1.0);
        // Text alpha is 0.45 when disabled, 0.8 when dim but enabled, otherwise 1.
        const double textAlpha = !state.enabled ? 0.45 : (look.dim ? 0.8 : 1.0);
        look.foreground = withAlpha(kDarkText, textAlpha);
        look.kern = 1.0;
    } else {
        if (look.pressed) {
            look.fillTop = { 40, 25, 10, 0.9 };
        } else if (look.hovered) {
            look.fillTop = { 60, 38, 16, 0.85 };
        } else {
            look.fillTop = { 20, 12, 6, 0.72 };
        }
        look.fillBottom = look.fillTop;
        // A hovered secondary button gets a full-alpha brighter gold border; otherwise the gold
        // border is at 0.55 alpha.
        look.border = look.hovered ? kHoverGold : withAlpha(kGold, 0.55);
        look.foreground = withAlpha(kCreamText, state.enabled ? 1.0 : 0.45);
        look.kern = 0.5;
    }

    // Set for every right half, primary or not; the colour follows dim.
    look.separator = state.rightHalf;
    look.separatorColour = look.dim ? Rgba { 120, 80, 25, 0.5 } : Rgba { 150, 100, 30, 0.9 };
    return look;
}

} // namespace tarvo2
