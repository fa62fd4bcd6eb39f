// The first run and the tour.

import { t } from './i18n.js';
import { $, showPanel } from './page.js';
import { state } from './state.js';

// Where the tour bubble goes: right of the element when it fits, else left, else below (or
// above when below does not fit); always 12 pixels inside the window.
export function tourPlacement(target, bubble, view) {
  const gap = 12;
  const margin = 12;
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, Math.max(lo, hi)));
  const midY = clamp(target.top + target.height / 2 - bubble.height / 2, margin, view.height - bubble.height - margin);
  if (target.left + target.width + gap + bubble.width + margin <= view.width) {
    return { side: 'right', left: target.left + target.width + gap, top: midY };
  }
  if (target.left - gap - bubble.width >= margin) {
    return { side: 'left', left: target.left - gap - bubble.width, top: midY };
  }
  const left = clamp(target.left + target.width / 2 - bubble.width / 2, margin, view.width - bubble.width - margin);
  const below = target.top + target.height + gap;
  if (below + bubble.height + margin <= view.height) return { side: 'below', left, top: below };
  return { side: 'above', left, top: clamp(target.top - gap - bubble.height, margin, view.height - bubble.height - margin) };
}

export function showFirstRun(on) {
  $('firstrun').hidden = !on;
  $('app').inert = !!on;
}

export function followOnboarded(onboarded) {
  if (onboarded === false && !state.tour) showFirstRun(true);
  else if (onboarded === true) showFirstRun(false);
}

// The first step rings the whole talk block: the key chips alone are an empty strip until the
// bindings are drawn, and stay one when there are none.
const TOUR_STEPS = [
  { target: () => $('home-talk'), title: 'Hold your key and speak', text: 'Hold this shortcut, speak, and let go. Your words appear where you type.' },
  { target: () => document.querySelector('.nav[data-panel="triggers"]'), title: 'Your shortcuts live here', text: 'Add keys, mouse or device buttons for talking, sending and teaching words.' },
  { target: () => document.querySelector('.nav[data-panel="language"]'), title: 'Choose what you speak', text: 'Pick your language and the local model that suits this computer.' },
  { target: () => document.querySelector('.nav[data-panel="behaviour"]'), title: 'Fine-tune Quillsong here', text: 'Microphone, recording indicator, sounds, corrections and updates.' },
];

// The tour runs on the Home panel. Its ring and bubble follow their element whenever the layout
// moves it (chips drawn after the first-run save, a banner shown above, the content scrolled;
// a resized window redraws the tour on its own), and leaving Home ends the tour: its elements
// would be pointed at from a panel the tour does not describe.
const TOUR_PANEL = 'home';
let follower = null;

function followLayout() {
  const place = () => drawTour();
  const observer = new ResizeObserver(place);
  for (const part of $('content').children) observer.observe(part);
  for (const step of TOUR_STEPS) {
    const target = step.target();
    if (target) observer.observe(target);
  }
  const leave = event => {
    if (event.detail !== TOUR_PANEL) stopTour();
  };
  document.addEventListener('scroll', place, true);
  document.addEventListener('qs-panel', leave);
  follower = () => {
    observer.disconnect();
    document.removeEventListener('scroll', place, true);
    document.removeEventListener('qs-panel', leave);
  };
}

export function startTour() {
  showPanel(TOUR_PANEL, false);
  if (!state.tour) followLayout();
  state.tour = { step: 0 };
  $('tour').hidden = false;
  drawTour();
}

export function stopTour() {
  state.tour = null;
  $('tour').hidden = true;
  if (follower) follower();
  follower = null;
}

export function drawTour() {
  if (!state.tour) return;
  const step = TOUR_STEPS[state.tour.step];
  const target = step && step.target();
  if (!target || !target.isConnected || target.getClientRects().length === 0) {
    stopTour();
    return;
  }
  $('tour-step').textContent = t('Tour') + ' · ' + (state.tour.step + 1) + ' / ' + TOUR_STEPS.length;
  $('tour-title').textContent = t(step.title);
  $('tour-text').textContent = t(step.text);
  $('tour-back').disabled = state.tour.step === 0;
  $('tour-next').textContent = t(state.tour.step === TOUR_STEPS.length - 1 ? 'Done' : 'Next');
  const r = target.getBoundingClientRect();
  const ring = $('tour-ring');
  ring.style.left = (r.left - 4) + 'px';
  ring.style.top = (r.top - 4) + 'px';
  ring.style.width = (r.width + 8) + 'px';
  ring.style.height = (r.height + 8) + 'px';
  const bubble = $('tour-bubble');
  const place = tourPlacement(r, { width: bubble.offsetWidth, height: bubble.offsetHeight }, { width: window.innerWidth, height: window.innerHeight });
  bubble.style.left = place.left + 'px';
  bubble.style.top = place.top + 'px';
  bubble.dataset.side = place.side;
}

export function tourMove(delta) {
  if (!state.tour) return;
  const next = state.tour.step + delta;
  if (next >= TOUR_STEPS.length) {
    stopTour();
    return;
  }
  state.tour.step = Math.max(0, next);
  drawTour();
}
