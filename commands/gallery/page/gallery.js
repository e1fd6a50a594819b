// The gallery page: reads the images from the page's JSON block and shows one page of cards at a
// time. Every text from the report reaches the page as a text node or an attribute value set
// through the DOM, never as markup.
'use strict';

(function () {
  const PAGE_SIZE = 120;
  const data = JSON.parse(document.getElementById('gallery-data').textContent);
  // One row per image, its fields in the order of data.columns; sources by their index.
  const images = data.images.map((row, n) => {
    const im = { n };
    data.columns.forEach((column, i) => { im[column] = row[i]; });
    im.source = data.sources[im.source];
    return im;
  });
  const $ = (id) => document.getElementById(id);
  const controls = {
    q: $('q'), min: $('min-size'), max: $('max-size'), source: $('source'),
    sort: $('sort'), desc: $('desc'), kinds: $('kinds'),
  };
  let page = 0;
  let shown = [];

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // A file's own name in a folder: no path, nothing that leads out of it.
  function isPlainName(name) {
    return typeof name === 'string' && name !== '' && name !== '.' && name !== '..' &&
      !/[/\0]/.test(name);
  }

  // A link to a file beside the page: always a relative path, never a scheme; null (no link) for
  // any name that is not one of the page's own folder.
  function fileHref(name) {
    return isPlainName(name) ? './' + encodeURIComponent(name) : null;
  }

  // A thumbnail: the image itself beside the page, or a file of the gallery's thumbnail folder.
  const THUMBS = 'gallery/thumbs/';
  function thumbHref(thumb) {
    if (typeof thumb === 'string' && thumb.startsWith(THUMBS)) {
      const name = thumb.slice(THUMBS.length);
      return isPlainName(name) ? './' + THUMBS + encodeURIComponent(name) : null;
    }
    return fileHref(thumb);
  }

  // Sets a link's target where there is one; an anchor without it is no link.
  function setHref(a, href) {
    if (href !== null) a.href = href;
  }

  function parseSize(text) {
    const m = /^\s*(\d+(?:\.\d+)?)\s*([kKmMgG]?)\s*$/.exec(text);
    if (!m) return null;
    const unit = { '': 1, k: 1024, m: 1048576, g: 1073741824 }[m[2].toLowerCase()];
    return Math.round(parseFloat(m[1]) * unit);
  }

  function grouped(n) {
    return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  }

  function fillControls() {
    const kinds = [...new Set(images.map((im) => im.kind))].sort();
    for (const kind of kinds) {
      const label = el('label', 'kind');
      const box = el('input');
      box.type = 'checkbox';
      box.value = kind;
      box.checked = true;
      label.append(box, ' ' + kind.toUpperCase());
      controls.kinds.append(label);
    }
    const sources = [...new Set(images.map((im) => im.source))].sort();
    for (const source of sources) {
      const option = el('option', '', source);
      option.value = source;
      controls.source.append(option);
    }
  }

  function checkedKinds() {
    return [...controls.kinds.querySelectorAll('input')].filter((b) => b.checked).map((b) => b.value);
  }

  // The state lives in the address's fragment too, so a view can be kept as a bookmark.
  function readHash() {
    const params = new URLSearchParams(location.hash.slice(1));
    if (params.has('q')) controls.q.value = params.get('q');
    if (params.has('min')) controls.min.value = params.get('min');
    if (params.has('max')) controls.max.value = params.get('max');
    if (params.has('source')) controls.source.value = params.get('source');
    if (params.has('sort')) controls.sort.value = params.get('sort');
    if (params.has('desc')) controls.desc.checked = params.get('desc') === '1';
    if (params.has('kind')) {
      const wanted = params.get('kind').split(',');
      for (const box of controls.kinds.querySelectorAll('input')) box.checked = wanted.includes(box.value);
    }
    if (params.has('page')) page = Math.max(0, parseInt(params.get('page'), 10) || 0);
  }

  function writeHash() {
    const params = new URLSearchParams();
    if (controls.q.value) params.set('q', controls.q.value);
    if (controls.min.value) params.set('min', controls.min.value);
    if (controls.max.value) params.set('max', controls.max.value);
    if (controls.source.value) params.set('source', controls.source.value);
    if (controls.sort.value !== 'number') params.set('sort', controls.sort.value);
    if (controls.desc.checked) params.set('desc', '1');
    const kinds = checkedKinds();
    if (kinds.length !== controls.kinds.querySelectorAll('input').length) params.set('kind', kinds.join(','));
    if (page > 0) params.set('page', String(page));
    history.replaceState(null, '', '#' + params.toString());
  }

  const sortKeys = {
    number: (im) => im.n,
    offset: (im) => im.offset,
    size: (im) => im.size,
    area: (im) => im.width * im.height,
  };

  function select() {
    const q = controls.q.value.trim().toLowerCase();
    const min = parseSize(controls.min.value);
    const max = parseSize(controls.max.value);
    controls.min.classList.toggle('bad', controls.min.value !== '' && min === null);
    controls.max.classList.toggle('bad', controls.max.value !== '' && max === null);
    const source = controls.source.value;
    const kinds = new Set(checkedKinds());
    const key = sortKeys[controls.sort.value] || sortKeys.number;
    const sign = controls.desc.checked ? -1 : 1;
    shown = images.filter((im) =>
      kinds.has(im.kind) &&
      (min === null || im.size >= min) &&
      (max === null || im.size <= max) &&
      (!source || im.source === source) &&
      (!q || im.name.toLowerCase().includes(q) || im.source.toLowerCase().includes(q) ||
        im.duplicateOf.toLowerCase().includes(q)));
    shown.sort((a, b) => sign * (key(a) - key(b) || a.n - b.n));
  }

  function copyDigest(button, digest) {
    const done = (text) => {
      button.dataset.state = text;
      setTimeout(() => delete button.dataset.state, 1200);
    };
    const selectIt = () => {
      const range = document.createRange();
      range.selectNodeContents(button.querySelector('.digest'));
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      done('selected: press Ctrl+C');
    };
    if (navigator.clipboard) {
      navigator.clipboard.writeText(digest).then(() => done('copied'), selectIt);
    } else {
      selectIt();
    }
  }

  function card(im) {
    const c = el('article', 'card');
    c.dataset.n = String(im.n);
    const thumb = im.thumb ? thumbHref(im.thumb) : null;
    if (thumb !== null) {
      const a = el('a', 'thumb');
      setHref(a, im.name ? fileHref(im.name) : fileHref(im.duplicateOf));
      a.target = '_blank';
      a.rel = 'noopener';
      const img = el('img');
      img.src = thumb;
      img.alt = im.name || im.duplicateOf;
      img.width = im.thumbWidth;
      img.height = im.thumbHeight;
      img.loading = 'lazy';
      a.append(img);
      c.append(a);
    } else {
      const p = el('div', 'thumb placeholder');
      p.append(el('span', 'why', im.why || 'no thumbnail'));
      if (fileHref(im.name) !== null) {
        const a = el('a', '', 'open the file');
        a.href = fileHref(im.name);
        a.target = '_blank';
        a.rel = 'noopener';
        p.append(a);
      }
      c.append(p);
    }
    // No name but a reason: written, the report says, under a name that is no file of this folder.
    c.append(el('div', 'name', im.name || (im.why ? '(no file of this folder)' : '(not written)')));
    const dims = im.width > 0 && im.height > 0 ? im.width + ' × ' + im.height : 'size unknown';
    c.append(el('div', 'meta', im.kind.toUpperCase() + ' · ' + dims + ' · ' + grouped(im.size) + ' bytes'));
    const src = el('div', 'source', im.source);
    src.title = im.source;
    c.append(src);
    c.append(el('div', 'offset', 'offset ' + im.offset + ' (0x' +
      im.offset.toString(16) + ')'));
    if (im.sha256) {
      const b = el('button', 'sha');
      b.type = 'button';
      b.title = 'SHA-256: click to copy';
      b.append(el('span', 'label', 'SHA-256 '), el('span', 'digest', im.sha256));
      b.addEventListener('click', () => copyDigest(b, im.sha256));
      c.append(b);
    }
    if (im.duplicateOf) {
      const d = el('div', 'dup', 'same bytes as ');
      const a = el('a', '', im.duplicateOf);
      setHref(a, fileHref(im.duplicateOf));
      a.target = '_blank';
      a.rel = 'noopener';
      d.append(a);
      c.append(d);
    }
    return c;
  }

  function render() {
    const pages = Math.max(1, Math.ceil(shown.length / PAGE_SIZE));
    page = Math.min(page, pages - 1);
    const grid = $('grid');
    const cards = shown.slice(page * PAGE_SIZE, (page + 1) * PAGE_SIZE).map(card);
    grid.replaceChildren(...cards);
    $('count').textContent = grouped(shown.length) + ' of ' + grouped(images.length) + ' images';
    for (const id of ['page-top', 'page-bottom']) {
      $(id).textContent = 'page ' + (page + 1) + ' of ' + pages;
    }
    for (const b of document.querySelectorAll('.prev')) b.disabled = page === 0;
    for (const b of document.querySelectorAll('.next')) b.disabled = page >= pages - 1;
    writeHash();
  }

  function refresh() {
    page = 0;
    select();
    render();
  }

  function go(delta) {
    page += delta;
    render();
    window.scrollTo(0, 0);
  }

  $('run').textContent = data.stoppedAt ? 'stopped at ' + data.stoppedAt : '';
  $('run').title = data.commandLine;
  fillControls();
  readHash();
  const keepPage = page;
  select();
  page = keepPage;
  render();
  document.body.dataset.firstScreenMs = performance.now().toFixed(0);

  for (const c of [controls.q, controls.min, controls.max]) c.addEventListener('input', refresh);
  for (const c of [controls.source, controls.sort, controls.desc, controls.kinds]) {
    c.addEventListener('change', refresh);
  }
  for (const b of document.querySelectorAll('.prev')) b.addEventListener('click', () => go(-1));
  for (const b of document.querySelectorAll('.next')) b.addEventListener('click', () => go(1));
  window.addEventListener('hashchange', () => {
    readHash();
    const kept = page;
    select();
    page = kept;
    render();
  });
})();
