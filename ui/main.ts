import { currentDeepLinks, DEEP_LINK_EVENT, listen } from './shell/host';

function showLinks(urls: unknown): void {
  const log = document.getElementById('deepLinkLog');
  if (!log || !Array.isArray(urls)) {
    return;
  }
  for (const url of urls) {
    const item = document.createElement('li');
    item.textContent = String(url);
    item.className = 'deep-link';
    log.append(item);
  }
}

async function start(): Promise<void> {
  const status = document.getElementById('hostStatus');
  listen(DEEP_LINK_EVENT, showLinks);
  try {
    const current = await currentDeepLinks();
    showLinks(current);
    if (status) {
      status.textContent = 'Ready';
      status.dataset.state = 'ready';
    }
  } catch (error) {
    if (status) {
      status.textContent = String(error);
      status.dataset.state = 'error';
    }
  }
}

void start();
