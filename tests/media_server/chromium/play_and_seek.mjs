// Plays and seeks one video URL in Debian's Chromium from a page of another origin, and prints
// what the player reached as one JSON line:
//   node play_and_seek.mjs <playwright-core dir> <page url> <video url>
import { createRequire } from 'node:module';

const [playwrightDir, pageUrl, videoUrl] = process.argv.slice(2);
const { chromium } = createRequire(import.meta.url)(playwrightDir);

const browser = await chromium.launch({
  executablePath: process.env.PAIRWICK_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required'],
});
try {
  const page = await browser.newPage();
  await page.goto(pageUrl);
  const outcome = await page.evaluate(
    (url) =>
      new Promise((done) => {
        const video = document.createElement('video');
        video.muted = true;
        video.crossOrigin = 'anonymous';
        const fail = () => done({ error: video.error ? video.error.code : 'timeout' });
        const timer = setTimeout(fail, 60000);
        video.addEventListener('error', fail);
        video.addEventListener('loadedmetadata', () => {
          video.currentTime = video.duration - 1.5;
        }, { once: true });
        video.addEventListener('seeked', async () => {
          const seekedTo = video.currentTime;
          await video.play();
          const check = () => {
            if (video.currentTime > seekedTo + 0.3) {
              clearTimeout(timer);
              done({ duration: video.duration, seekedTo, playedTo: video.currentTime });
            } else {
              setTimeout(check, 50);
            }
          };
          check();
        }, { once: true });
        video.src = url;
        document.body.append(video);
      }),
    videoUrl,
  );
  console.log(JSON.stringify(outcome));
} finally {
  await browser.close();
}
